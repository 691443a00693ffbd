# Run by cpack: the Debian version is <project version>+git<commit time>.<build hash>,
# with the hash that the packaged binary reports at /api/version. The commit time
# (UTC) keeps newer builds sorting above older ones.
file(STRINGS "${CPACK_TESSALY_BUILD_HASH_FILE}" hash_line REGEX "BuildHash = ")
string(REGEX REPLACE ".*BuildHash = \"([^\"]*)\".*" "\\1" hash "${hash_line}")
if(hash MATCHES "^[0-9a-f]+$")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC git -C "${CPACK_TESSALY_SOURCE_DIR}" log -1 --format=%cd --date=format-local:%Y%m%d%H%M%S ${hash}
    OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND stamp MATCHES "^[0-9]+$")
    set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}+git${stamp}.${hash}")
  else()
    set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}+git${hash}")
  endif()
endif()
