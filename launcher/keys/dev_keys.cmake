# Run by the build (cmake -P): makes the dev release key pair when it is
# missing and writes the dev build's buildinfo source, which embeds the public key.
#   TOOL      the halvora-release executable
#   DIR       the dev-keys folder (release.key, release.pub)
#   PUB       instead of TOOL and DIR: an existing public key file to embed
#   VERSION   file holding the dev version text
#   TEMPLATE  buildinfo.cpp.in
#   OUT       the source to write
if(DEFINED PUB)
  if(NOT EXISTS "${PUB}")
    message(FATAL_ERROR "dev release key: ${PUB} is missing; build the Linux folder first (./dev build)")
  endif()
  file(READ "${PUB}" pub)
  string(STRIP "${pub}" pub)
else()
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
endif()

file(READ "${VERSION}" BUILDINFO_VERSION)
string(STRIP "${BUILDINFO_VERSION}" BUILDINFO_VERSION)
set(BUILDINFO_KEYS "${pub}")
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
# Newer than every input, so the command does not run again until one changes.
if(DEFINED PUB)
  file(TOUCH "${OUT}")
else()
  file(TOUCH "${DIR}/release.key" "${DIR}/release.pub" "${OUT}")
endif()
