# One instruction of each FP/vector kind a RISC-V image must not hold,
# then general ones that must not be taken for them (fence starts with f).
  .text
  .globl canary
canary:
  fld f0, 0(a0)
  fadd.d f0, f1, f2
  c.fldsp f8, 0(sp)
  frcsr a0
  csrw fcsr, a0
  vadd.vv v0, v1, v2
  vsetvli t0, a0, e32, m1, ta, ma
  fence
  ld a0, 0(a1)
  ret
