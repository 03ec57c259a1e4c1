# The scripting engine's interpreter: Lua 5.1 with cjson (Debian source
# packages unpacked by scripts/install-deps) and LuaBitOp (Debian's
# lua-bitop-dev archive), plus our patch third_party/patches/lua5.1.patch.
# The patch is applied at configure time to a copy of the sources inside the
# build tree, so the unpacked sources stay pristine and every tree gets the
# patch as it stands now. Result: the static library zolva_lua.
set(ZOLVA_THIRD_PARTY_DIR "${PROJECT_SOURCE_DIR}/build/third_party" CACHE PATH
    "Where scripts/install-deps unpacks the third-party sources")
set(_lua_src ${ZOLVA_THIRD_PARTY_DIR}/lua5.1-5.1.5/src)
set(_cjson_src ${ZOLVA_THIRD_PARTY_DIR}/lua-cjson-2.1.0+dfsg)
set(_lua_patch ${PROJECT_SOURCE_DIR}/third_party/patches/lua5.1.patch)
if(NOT EXISTS ${_lua_src}/lvm.c OR NOT EXISTS ${_cjson_src}/lua_cjson.c)
  message(FATAL_ERROR "Lua 5.1 / lua-cjson sources not found in ${ZOLVA_THIRD_PARTY_DIR}: run scripts/install-deps")
endif()
find_library(LUA_BITOP_LIBRARY NAMES liblua5.1-bitop.a)
if(NOT LUA_BITOP_LIBRARY)
  message(FATAL_ERROR "liblua5.1-bitop.a not found: run scripts/install-deps (lua-bitop-dev)")
endif()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lua_patch})
file(SHA256 ${_lua_patch} _patch_hash)
set(_lua_root ${CMAKE_BINARY_DIR}/third_party/lua)
set(_stamp ${_lua_root}/.patched)
set(_have "")
if(EXISTS ${_stamp})
  file(READ ${_stamp} _have)
endif()
if(NOT _have STREQUAL _patch_hash)
  file(REMOVE_RECURSE ${_lua_root})
  file(COPY ${_lua_src}/ DESTINATION ${_lua_root}/lua/src)
  file(GLOB _cjson_files ${_cjson_src}/*.c ${_cjson_src}/*.h)
  file(COPY ${_cjson_files} DESTINATION ${_lua_root}/cjson)
  find_program(PATCH_PROGRAM patch REQUIRED)
  execute_process(COMMAND ${PATCH_PROGRAM} -p1 --quiet --no-backup-if-mismatch -i ${_lua_patch}
                  WORKING_DIRECTORY ${_lua_root} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_lua_patch} does not apply to the sources in ${ZOLVA_THIRD_PARTY_DIR}")
  endif()
  # Debian's build generates this header for its module search paths, which
  # we never use (no package library).
  file(WRITE ${_lua_root}/lua/src/lua5.1-deb-multiarch.h "#define DEB_HOST_MULTIARCH \"\"\n")
  file(WRITE ${_stamp} ${_patch_hash})
endif()

# No package, io or os library, no stand-alone interpreter or compiler.
set(_lua_modules lapi lcode ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes
    lparser lstate lstring ltable ltm lundump lvm lzio
    lauxlib lbaselib ldblib lmathlib lstrlib ltablib)
list(TRANSFORM _lua_modules PREPEND ${_lua_root}/lua/src/)
list(TRANSFORM _lua_modules APPEND .c)
add_library(zolva_lua STATIC ${_lua_modules}
            ${_lua_root}/cjson/lua_cjson.c ${_lua_root}/cjson/strbuf.c ${_lua_root}/cjson/fpconv.c)
target_include_directories(zolva_lua SYSTEM PUBLIC ${_lua_root}/lua/src)
# cjson registers its global table itself, through the allow-list guard.
target_compile_definitions(zolva_lua PRIVATE ENABLE_CJSON_GLOBAL)
# Not our code: its warnings are not ours to fix.
target_compile_options(zolva_lua PRIVATE -w)
set_target_properties(zolva_lua PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
# The bit library calls back into the interpreter: list the pair twice.
target_link_libraries(zolva_lua PUBLIC ${LUA_BITOP_LIBRARY} m)
set_property(TARGET zolva_lua PROPERTY LINK_INTERFACE_MULTIPLICITY 2)
