# Makes the role names of the worker launcher beside it: a hard link each, a copy where the file
# system refuses links. Run as: cmake -DPROGRAM=<file> -DNAMES=<a,b,...> -P make_role_links.cmake
get_filename_component(folder "${PROGRAM}" DIRECTORY)
string(REPLACE "," ";" names "${NAMES}")
foreach(name ${names})
  set(link "${folder}/${name}")
  file(REMOVE "${link}")
  file(CREATE_LINK "${PROGRAM}" "${link}" RESULT result COPY_ON_ERROR)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot make ${link}: ${result}")
  endif()
endforeach()
