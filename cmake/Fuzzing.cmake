# KEL_FUZZ: the fuzz targets in fuzz/, with clang's libFuzzer, ASan and
# UBSan. Everything the targets link is compiled with the fuzzer's coverage
# instrumentation and the sanitizers; build only the fuzz targets in such a
# build (target fuzz-targets):
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DKEL_FUZZ=ON -DKEL_BUILD_TESTS=OFF
option(KEL_FUZZ "Build the fuzz targets (clang only)" OFF)
if(KEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KEL_FUZZ needs clang (CC=clang CXX=clang++): libFuzzer is part of clang")
  endif()
  if(KEL_SANITIZE)
    message(FATAL_ERROR "KEL_FUZZ brings its own sanitizers (address,undefined); leave KEL_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  enable_testing()
endif()
