# CMake generated Testfile for 
# Source directory: /work/main/tests/fake
# Build directory: /work/main/build/tests/fake
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
