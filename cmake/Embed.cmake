# File embedding: turns files into one generated .cpp of byte arrays, rebuilt
# whenever one of the files (or a substituted value) changes.
#
#   halvora_embed(<target>
#     NAMESPACE <ns>                    C++ namespace of the lookup function
#     FILES <source>=<name> ...          a file on disk and the name it is found by
#     [SUBSTITUTE <VAR> ...]             cache/normal variables whose @VAR@ placeholders ...
#     [SUBSTITUTE_IN <name> ...])        ... are replaced in these embedded files
#
# The generated source defines
#   std::optional<std::string_view> <ns>::Lookup(std::string_view name);
# which gives the bytes of an embedded file, or nothing for an unknown name.
# The target's own code declares it (see launcher/pairui/assets.h).
#
# The same file runs in script mode (cmake -P) at build time to write the source.

if(CMAKE_SCRIPT_MODE_FILE)
  # ---- build time: write the source ----------------------------------------------
  cmake_minimum_required(VERSION 3.25)
  include(${EMBED_INPUTS})
  set(code "// Generated from the files listed in the build; do not edit.\n")
  string(APPEND code "#include <optional>\n#include <string_view>\n\nnamespace ${EMBED_NAMESPACE} {\nnamespace {\n\n")
  set(table "")
  set(i 0)
  foreach(pair IN LISTS EMBED_FILES)
    string(FIND "${pair}" "=" eq REVERSE)
    string(SUBSTRING "${pair}" 0 ${eq} src)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${pair}" ${start} -1 name)
    if(name IN_LIST EMBED_SUBSTITUTE_IN)
      file(READ "${src}" text)
      foreach(var IN LISTS EMBED_SUBSTITUTE)
        string(REPLACE "@${var}@" "${EMBED_VALUE_${var}}" text "${text}")
      endforeach()
      string(HEX "${text}" hex)
    else()
      file(READ "${src}" hex HEX)
    endif()
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REPEAT "0x..," 24 line)  # CMake's expressions have no {n}
    string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
    # The trailing zero keeps the array non-empty for an empty file.
    string(APPEND code "// ${name}\nconst unsigned char k${i}[] = {\n${bytes}0x00};\n\n")
    string(APPEND table "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(k${i}), ${size})},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND code "struct Entry {\n  std::string_view name;\n  std::string_view data;\n};\n\n")
  string(APPEND code "}  // namespace\n\n")
  string(APPEND code "std::optional<std::string_view> Lookup(std::string_view name) {\n")
  string(APPEND code "  static const Entry kEntries[] = {\n${table}  };\n")
  string(APPEND code "  for (const Entry& e : kEntries) {\n    if (e.name == name) return e.data;\n  }\n  return std::nullopt;\n}\n\n")
  string(APPEND code "}  // namespace ${EMBED_NAMESPACE}\n")
  file(WRITE "${EMBED_OUTPUT}" "${code}")
  return()
endif()

set(HALVORA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(halvora_embed target)
  cmake_parse_arguments(E "" "NAMESPACE" "FILES;SUBSTITUTE;SUBSTITUTE_IN" ${ARGN})
  if(NOT E_NAMESPACE OR NOT E_FILES)
    message(FATAL_ERROR "halvora_embed: NAMESPACE and FILES are required")
  endif()
  string(MAKE_C_IDENTIFIER "${E_NAMESPACE}" stem)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/embed)
  set(out ${dir}/${stem}.cpp)
  set(inputs ${dir}/${stem}.cmake)

  set(sources "")
  set(files "")
  foreach(pair IN LISTS E_FILES)
    string(FIND "${pair}" "=" eq REVERSE)
    if(eq LESS 1)
      message(FATAL_ERROR "halvora_embed: '${pair}' is not <source>=<name>")
    endif()
    string(SUBSTRING "${pair}" 0 ${eq} src)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${pair}" ${start} -1 name)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "halvora_embed: ${src} does not exist")
    endif()
    list(APPEND sources ${src})
    list(APPEND files "${src}=${name}")
  endforeach()

  # The values go into an inputs file that changes only when they do, so that a
  # new value rebuilds the source but an unchanged one does not.
  set(content "set(EMBED_NAMESPACE [==[${E_NAMESPACE}]==])\n")
  string(APPEND content "set(EMBED_OUTPUT [==[${out}]==])\n")
  string(APPEND content "set(EMBED_FILES [==[${files}]==])\n")
  string(APPEND content "set(EMBED_SUBSTITUTE [==[${E_SUBSTITUTE}]==])\n")
  string(APPEND content "set(EMBED_SUBSTITUTE_IN [==[${E_SUBSTITUTE_IN}]==])\n")
  foreach(var IN LISTS E_SUBSTITUTE)
    string(APPEND content "set(EMBED_VALUE_${var} [==[${${var}}]==])\n")
  endforeach()
  file(WRITE ${inputs}.new "${content}")
  file(COPY_FILE ${inputs}.new ${inputs} ONLY_IF_DIFFERENT)
  file(REMOVE ${inputs}.new)

  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DEMBED_INPUTS=${inputs} -P ${HALVORA_EMBED_SCRIPT}
    DEPENDS ${sources} ${inputs} ${HALVORA_EMBED_SCRIPT}
    COMMENT "Embedding files into ${stem}.cpp"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
