// One instruction of each FP/SIMD kind an AArch64 image must not hold,
// then two general-register ones that must not be taken for them.
  .text
  .globl canary
canary:
  fmov d0, x1
  fadd s0, s1, s2
  add v0.4s, v1.4s, v2.4s
  ldr q0, [x0]
  str d1, [x0]
  ld1 {v0.16b}, [x0]
  mrs x0, fpcr
  msr fpsr, x0
  add z0.s, z1.s, z2.s
  ldr x0, [x1]
  ret
