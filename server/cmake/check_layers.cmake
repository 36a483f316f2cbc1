# Checks that includes follow the layer order.
#
#   cmake -DSRC=<folder of modules> -DLAYERS="core;http;..." [-DONLY=<module>]
#         [-DSTAMP=<file>] -P check_layers.cmake
#
# Every folder of SRC is a module and must be named in LAYERS; a file of a
# module may include a file of its own module or of a module listed before
# it. An include is resolved as the compiler does for quotes: beside the
# including file first ("x.h", "../shared/x.h"), then from SRC ("shared/x.h"). Each
# offending include is printed as file:line, and the check fails. ONLY checks
# one module's files (the build step of that layer); STAMP is touched when
# the check passes.
if(NOT SRC OR NOT LAYERS)
  message(FATAL_ERROR "usage: cmake -DSRC=<dir> -DLAYERS=<list> [-DONLY=<module>] [-DSTAMP=<file>] -P check_layers.cmake")
endif()
get_filename_component(SRC ${SRC} ABSOLUTE)

set(problems 0)

if(ONLY)
  set(modules ${ONLY})
else()
  file(GLOB modules LIST_DIRECTORIES true RELATIVE ${SRC} ${SRC}/*)
endif()
foreach(module IN LISTS modules)
  if(NOT IS_DIRECTORY ${SRC}/${module})
    continue()
  endif()
  list(FIND LAYERS ${module} rank)
  if(rank EQUAL -1)
    message("${SRC}/${module}: the module is not in the layer order (QUILLMAR_LAYERS in server/CMakeLists.txt)")
    math(EXPR problems "${problems} + 1")
    continue()
  endif()
  file(GLOB_RECURSE files ${SRC}/${module}/*.h ${SRC}/${module}/*.cpp)
  foreach(file IN LISTS files)
    get_filename_component(dir ${file} DIRECTORY)
    file(STRINGS ${file} lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        continue()
      endif()
      set(included ${CMAKE_MATCH_1})
      get_filename_component(beside ${dir}/${included} ABSOLUTE)
      if(EXISTS ${beside} OR included MATCHES "^\\.")
        set(resolved ${beside})
      else()
        get_filename_component(resolved ${SRC}/${included} ABSOLUTE)
      endif()
      file(RELATIVE_PATH relative ${SRC} ${resolved})
      if(relative MATCHES "^\\.\\./" OR NOT relative MATCHES "/")
        message("${file}:${number}: includes \"${included}\", which is outside the modules")
        math(EXPR problems "${problems} + 1")
        continue()
      endif()
      string(REGEX REPLACE "/.*" "" target ${relative})
      list(FIND LAYERS ${target} target_rank)
      if(target_rank EQUAL -1)
        message("${file}:${number}: includes \"${target}/\", which is not in the layer order")
        math(EXPR problems "${problems} + 1")
      elseif(target_rank GREATER rank)
        message("${file}:${number}: ${module} includes ${target}, which comes after it in the layer order")
        math(EXPR problems "${problems} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems GREATER 0)
  message(FATAL_ERROR "${problems} include(s) break the layer order")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
message("the includes follow the layer order")
