# Runs EXECUTABLE's /install in a fresh UNIT_DIR, with the packaged installation folder, the
# package's velmoran account and no systemctl, leaving UNIT_DIR/VelmoranMulticast.service.
file(REMOVE_RECURSE "${UNIT_DIR}")
file(MAKE_DIRECTORY "${UNIT_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env VELMORAN_UNIT_DIR=${UNIT_DIR} APP_PATH=/srv/velmoran
          ${EXECUTABLE} /install Velmoran --user velmoran --group velmoran
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT EXISTS "${UNIT_DIR}/VelmoranMulticast.service")
  message(FATAL_ERROR
          "${EXECUTABLE} /install Velmoran --user velmoran --group velmoran failed (${status}): "
          "${output}")
endif()
