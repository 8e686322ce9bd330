# The code of the PE32+ fixtures: two nops at the entry point, then calls through the
# import address table.
    .text
    .globl start
start:
    nop
    nop
    call *__imp_CreateThing(%rip)
    call *__imp_CloseThing(%rip)
    call *__imp_OrdinalOnly(%rip)
    call *__imp_UtilName(%rip)
    ret
    .globl ExportedOne
ExportedOne:
    ret
    .globl ExportedTwo
ExportedTwo:
    ret
    .data
    .long 0x11223344
