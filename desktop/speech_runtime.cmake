# Copies the speech run time's two shared libraries beside the program when
# scripts/setup has installed them; without them the program still runs and
# its dictation answers that the speech runtime could not be opened.
# Called with -DFROM=<the package folder> -DTO=<the program's folder>.
set(libs libsherpa-onnx-c-api.so libonnxruntime.so)
foreach(lib IN LISTS libs)
  if(NOT EXISTS "${FROM}/${lib}")
    message(STATUS "speech run time not installed (scripts/setup): ${FROM}/${lib}")
    return()
  endif()
endforeach()
foreach(lib IN LISTS libs)
  file(COPY_FILE "${FROM}/${lib}" "${TO}/${lib}" ONLY_IF_DIFFERENT)
endforeach()
