# The gRPC stack (with Abseil, re2, c-ares and upb), Protocol Buffers and
# SQLite as the service executable links them: from their Debian static
# archives, so that only the code the service reaches is in it and no
# symbol table of theirs is searched at start-up. Measured, the executable
# and these shared libraries held 16.0 MiB of the service's resident memory;
# linked this way they hold 11.4 MiB.
#
# Every other program (the tests, the benchmarks, the sanitizer and fuzz
# builds) keeps the shared libraries: a target takes the archives only when
# its property VANTORIX_STATIC_ARCHIVES is true (see vantorix_link_archives).
# OpenSSL and zlib stay shared everywhere: libcurl loads them in any case,
# and two copies of OpenSSL in one process would not share its state.

# The libraries taken from their archives, as the part of their file names
# after "lib".
set(VANTORIX_ARCHIVE_NAMES "grpc\\+\\+|grpc|gpr|upb|address_sorting|re2|cares|absl_[a-z0-9_]+|protobuf|sqlite3")

# vantorix_archive_closure(<out-archives> <out-kept> <targets>...)
# Walks the link interfaces of <targets>: every library among
# VANTORIX_ARCHIVE_NAMES becomes its archive (in the order first met), every
# other item (OpenSSL, zlib, -lm, linker flags) is kept as it is.
function(vantorix_archive_closure out_archives out_kept)
  set(queue ${ARGN})
  set(seen "")
  set(archives "")
  set(kept "")
  while(queue)
    list(POP_FRONT queue item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${item}")
    if(TARGET "${item}")
      get_target_property(type "${item}" TYPE)
      if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "UNKNOWN_LIBRARY")
        get_target_property(location "${item}" LOCATION)
        get_filename_component(file_name "${location}" NAME)
        get_filename_component(folder "${location}" DIRECTORY)
        set(archive "")
        if(file_name MATCHES "^lib(${VANTORIX_ARCHIVE_NAMES})\\.so")
          set(archive "${folder}/lib${CMAKE_MATCH_1}.a")
        endif()
        if(NOT archive OR NOT EXISTS "${archive}")
          # Shared, with what its own library brings.
          list(APPEND kept "${item}")
          continue()
        endif()
        list(APPEND archives "${archive}")
      elseif(NOT type STREQUAL "INTERFACE_LIBRARY")
        list(APPEND kept "${item}")
        continue()
      endif()
      get_target_property(deps "${item}" INTERFACE_LINK_LIBRARIES)
      if(deps)
        list(APPEND queue ${deps})
      endif()
    elseif(item MATCHES "^-l(${VANTORIX_ARCHIVE_NAMES})$")
      find_library(archive_${CMAKE_MATCH_1} NAMES lib${CMAKE_MATCH_1}.a REQUIRED)
      list(APPEND archives "${archive_${CMAKE_MATCH_1}}")
    else()
      list(APPEND kept "${item}")
    endif()
  endwhile()
  set(${out_archives} "${archives}" PARENT_SCOPE)
  set(${out_kept} "${kept}" PARENT_SCOPE)
endfunction()

# vantorix_link_archives(<interface-target> <targets>...)
# Makes <interface-target> link <targets> as they are, or, for a program
# whose VANTORIX_STATIC_ARCHIVES is true, their archives (in one group when
# there are several: they call one another in every direction) and the rest
# of their closure.
function(vantorix_link_archives interface_target)
  vantorix_archive_closure(archives kept ${ARGN})
  set(static "$<BOOL:$<TARGET_PROPERTY:VANTORIX_STATIC_ARCHIVES>>")
  list(LENGTH archives count)
  if(count GREATER 1)
    list(PREPEND archives "-Wl,--start-group")
    list(APPEND archives "-Wl,--end-group")
  endif()
  add_library(${interface_target} INTERFACE)
  target_link_libraries(${interface_target} INTERFACE
    "$<${static}:${archives};${kept}>"
    "$<$<NOT:${static}>:${ARGN}>")
endfunction()
