efi-obj/logger/print_format.cpp.obj: \
  /work/main/print/format.cpp \
  /work/main/print/print.h \
  /work/main/include/efi.h \
  /work/main/include/context.h
