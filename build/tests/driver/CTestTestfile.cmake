# CMake generated Testfile for 
# Source directory: /work/main/tests/driver
# Build directory: /work/main/build/tests/driver
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/build/tests/driver/driver_test[1]_include.cmake")
