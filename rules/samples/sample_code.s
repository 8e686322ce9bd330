# The verification samples' code: one call through the import address table, so each
# sample has one imported function of one library.
    .text
    .globl start
start:
    call *__imp_HalvoSampleCheck(%rip)
    ret
