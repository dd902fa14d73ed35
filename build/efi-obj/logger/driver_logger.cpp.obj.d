/work/main/build/efi-obj/logger/driver_logger.cpp.obj: \
  /work/main/driver/logger.cpp /work/main/driver/driver.h \
  /work/main/include/context.h /work/main/include/efi.h \
  /work/main/driver/logger_protocol.h /work/main/include/scoped.h \
  /work/main/volume/volume.h
