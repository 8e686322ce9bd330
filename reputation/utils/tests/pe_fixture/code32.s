# The code of the PE32 fixtures (C names carry a leading underscore).
    .text
    .globl start
start:
    nop
    nop
    call *__imp__CreateThing
    call *__imp__CloseThing
    call *__imp__OrdinalOnly
    call *__imp__UtilName
    ret
    .globl _ExportedOne
_ExportedOne:
    ret
    .globl _ExportedTwo
_ExportedTwo:
    ret
    .data
    .long 0x11223344
