# The Node.js >= 20 that builds the front end and runs the tests that need it (the browser
# drivers). The set-up scripts pass the one they chose (-DHALVO_NODE=...); the cache keeps it, so
# a build or a ctest run by hand later uses the same one whatever the PATH then holds.
#   HALVO_NODE_BIN  a folder holding only that node and the npm and npx beside it (else the
#                   PATH's): first on the PATH of every step and test that runs them, since npm,
#                   npx and the packages' scripts start through `#!/usr/bin/env node`.
#   HALVO_NODE_PATH the tests' ENVIRONMENT_MODIFICATION that puts HALVO_NODE_BIN first.
set(HALVO_NODE_MAJOR 20)
find_program(HALVO_NODE node DOC "Node.js >= ${HALVO_NODE_MAJOR} for the front end's build and tests")
set(halvo_node_hint "bash scripts/run.sh or bash scripts/test.sh brings one and passes it here; \
or configure with -DHALVO_NODE=<a node >= ${HALVO_NODE_MAJOR}>, or with -DHALVO_BUILD_DESKTOP=OFF -DHALVO_BUILD_TESTS=OFF")
if(NOT HALVO_NODE)
  message(FATAL_ERROR "Node.js was not found: the desktop build and the tests need Node.js >= ${HALVO_NODE_MAJOR} "
                      "with npm (the front end in ui/, the browser drivers). ${halvo_node_hint}")
endif()
execute_process(COMMAND ${HALVO_NODE} --version OUTPUT_VARIABLE halvo_node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(halvo_node_major 0)
if(NOT halvo_node_version)
  set(halvo_node_version "it does not run")
endif()
if(halvo_node_version MATCHES "^v([0-9]+)\\.")
  set(halvo_node_major ${CMAKE_MATCH_1})
endif()
if(halvo_node_major LESS HALVO_NODE_MAJOR)
  message(FATAL_ERROR "Node.js >= ${HALVO_NODE_MAJOR} is needed (the front end in ui/, the browser drivers), "
                      "and HALVO_NODE is ${HALVO_NODE} (${halvo_node_version}). ${halvo_node_hint}")
endif()

set(HALVO_NODE_BIN ${PROJECT_BINARY_DIR}/node-bin)
file(REMOVE_RECURSE ${HALVO_NODE_BIN})
file(MAKE_DIRECTORY ${HALVO_NODE_BIN})
file(CREATE_LINK ${HALVO_NODE} ${HALVO_NODE_BIN}/node SYMBOLIC)
get_filename_component(halvo_node_dir ${HALVO_NODE} DIRECTORY)
foreach(tool npm npx)
  find_program(halvo_${tool} ${tool} HINTS ${halvo_node_dir} NO_CACHE)
  if(NOT halvo_${tool})
    message(FATAL_ERROR "${tool} was not found beside ${HALVO_NODE} nor on the PATH. ${halvo_node_hint}")
  endif()
  file(CREATE_LINK ${halvo_${tool}} ${HALVO_NODE_BIN}/${tool} SYMBOLIC)
endforeach()
set(HALVO_NODE_PATH "PATH=path_list_prepend:${HALVO_NODE_BIN}")
message(STATUS "Node.js ${halvo_node_version}: ${HALVO_NODE} (npm ${halvo_npm})")
