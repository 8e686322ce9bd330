# Code and data ahead of the resources, so the fixture's resource section lies at
# other RVAs than in the resource-only image the test program carries.
	.text
	.globl start
start:
	xorl %eax, %eax
	ret
	.data
	.fill 5000, 1, 0x5a
