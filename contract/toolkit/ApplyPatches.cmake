# Writes OUTPUT: the toolkit runtime source SOURCE with each patch of PATCHES
# (separated by "|", applied in order) applied. A patch that does not apply fails the
# build: the Debian release moved and the patch must be looked at again.
configure_file("${SOURCE}" "${OUTPUT}.tmp" COPYONLY)
string(REPLACE "|" ";" patches "${PATCHES}")
foreach(each IN LISTS patches)
  execute_process(COMMAND patch --batch --forward --silent --no-backup-if-mismatch "${OUTPUT}.tmp" -i "${each}"
                  RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE "${OUTPUT}.tmp")
    message(FATAL_ERROR "The toolkit patch ${each} does not apply to ${SOURCE}")
  endif()
endforeach()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
