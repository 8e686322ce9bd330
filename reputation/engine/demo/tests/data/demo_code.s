# The demonstration program's code: one call through the import address table, so the
# image has the named import a PE parser expects of a program.
    .text
    .globl start
start:
    call *__imp_OpenDemoThing(%rip)
    ret
