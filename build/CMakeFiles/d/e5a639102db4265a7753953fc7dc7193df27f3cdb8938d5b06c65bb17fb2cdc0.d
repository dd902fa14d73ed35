efi-obj/logger/volume_getfsstat.cpp.obj: \
  /work/main/volume/getfsstat.cpp \
  /work/main/volume/volume.h \
  /work/main/include/context.h \
  /work/main/include/efi.h \
  /work/main/include/scoped.h
