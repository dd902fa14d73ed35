# One instruction of each family the image must not hold, so the vector
# check is seen to find each of them.
  .text
  .globl canary
canary:
  fldz
  fstpt (%rax)
  paddb %mm1, %mm0
  emms
  xorps %xmm0, %xmm0
  movdqu (%rax), %xmm1
  vaddps %ymm1, %ymm2, %ymm3
  vpaddd %zmm1, %zmm2, %zmm3
  kmovw %k1, %k2
  ldmxcsr (%rax)
  fxsave (%rax)
  xsave (%rax)
  vzeroupper
  movq %rax, %rbx
  ret
