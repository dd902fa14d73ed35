/work/main/build/efi-obj/logger/driver_runtime.cpp.obj: \
  /work/main/driver/runtime.cpp /work/main/include/efi.h
