# Places the shipped settings file SRC at DST (beside the executable) without
# overwriting one the user edited: DST is replaced only while it still is the
# shipped file of an earlier build, whose copy is kept as DST.shipped. A DST
# that is a symbolic link (to settings kept elsewhere) is the user's: kept.
# Usage: cmake -DSRC=... -DDST=... -P place_settings.cmake
set(shipped "${DST}.shipped")
set(replace FALSE)
if(IS_SYMLINK "${DST}")
  message(STATUS "${DST} is a link to settings of one's own: kept (the shipped file is ${shipped})")
elseif(NOT EXISTS "${DST}")
  set(replace TRUE)
elseif(EXISTS "${shipped}")
  file(SHA256 "${DST}" dst_sum)
  file(SHA256 "${shipped}" shipped_sum)
  if(dst_sum STREQUAL shipped_sum)
    set(replace TRUE)
  endif()
endif()
if(replace)
  configure_file("${SRC}" "${DST}" COPYONLY)
elseif(NOT IS_SYMLINK "${DST}")
  file(SHA256 "${DST}" dst_sum)
  file(SHA256 "${SRC}" src_sum)
  if(NOT dst_sum STREQUAL src_sum)
    message(STATUS "${DST} was edited: kept (the shipped file is ${shipped})")
  endif()
endif()
configure_file("${SRC}" "${shipped}" COPYONLY)
