# Checks that includes follow the layer order.
#
#   cmake -DSRC=<folder of modules> -DLAYERS="core;http;..." -P check_layers.cmake
#
# Every folder of SRC is a module and must be named in LAYERS; a file of a
# module may include "<module>/..." only for itself or a module listed before
# it. Each offending include is printed as file:line, and the check fails.
if(NOT SRC OR NOT LAYERS)
  message(FATAL_ERROR "usage: cmake -DSRC=<dir> -DLAYERS=<list> -P check_layers.cmake")
endif()

set(problems 0)

file(GLOB modules LIST_DIRECTORIES true RELATIVE ${SRC} ${SRC}/*)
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
    file(STRINGS ${file} lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/")
        set(target ${CMAKE_MATCH_1})
        list(FIND LAYERS ${target} target_rank)
        if(target_rank EQUAL -1)
          message("${file}:${number}: includes \"${target}/\", which is not in the layer order")
          math(EXPR problems "${problems} + 1")
        elseif(target_rank GREATER rank)
          message("${file}:${number}: ${module} includes ${target}, which comes after it in the layer order")
          math(EXPR problems "${problems} + 1")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems GREATER 0)
  message(FATAL_ERROR "${problems} include(s) break the layer order")
endif()
message("the includes follow the layer order")
