# Fails when a C++ file of server/ or tools/fuzz/ is not laid out as
# .clang-format says. Run by CTest's `format` check:
#   cmake -DROOT=<repository> -DCLANG_FORMAT=<program> -P check_format.cmake
file(GLOB_RECURSE files
  ${ROOT}/server/*.cpp ${ROOT}/server/*.h ${ROOT}/tools/fuzz/*.cpp ${ROOT}/tools/fuzz/*.h)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "these files are not laid out as .clang-format says; the README's Style section gives the command that lays them out")
endif()
