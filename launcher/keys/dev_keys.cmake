# Run by the build (cmake -P): makes the dev release key pair when it is
# missing and writes the dev build's buildinfo source, which embeds the public key.
#   TOOL      the halvora-release executable
#   DIR       the dev-keys folder (release.key, release.pub)
#   VERSION   file holding the dev version text
#   TEMPLATE  buildinfo.cpp.in
#   OUT       the source to write
file(MAKE_DIRECTORY "${DIR}")
if(EXISTS "${DIR}/release.key")
  execute_process(COMMAND "${TOOL}" pub "${DIR}/release.key"
                  OUTPUT_VARIABLE pub RESULT_VARIABLE rc)
else()
  execute_process(COMMAND "${TOOL}" keygen "${DIR}/release.key"
                  OUTPUT_VARIABLE pub RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dev release key in ${DIR}: halvora-release failed (${rc})")
endif()
string(STRIP "${pub}" pub)
file(WRITE "${DIR}/release.pub" "${pub}\n")

file(READ "${VERSION}" BUILDINFO_VERSION)
string(STRIP "${BUILDINFO_VERSION}" BUILDINFO_VERSION)
set(BUILDINFO_KEYS "${pub}")
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
# Newer than every input, so the command does not run again until one changes.
file(TOUCH "${DIR}/release.key" "${DIR}/release.pub" "${OUT}")
