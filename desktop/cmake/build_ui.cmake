# Builds the front end in UI_DIR into OUT_DIR: `npm ci` when the lock file changed since the
# last install, then `vite build`, with the node, npm and npx of NODE_BIN first on PATH (npm and
# the packages' scripts start through `env node`). Run with cmake -P; fails the build loudly on
# any error.
foreach(v NODE_BIN UI_DIR OUT_DIR STAMP)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "build_ui.cmake needs -D${v}=...")
  endif()
endforeach()

set(ENV{PATH} "${NODE_BIN}:$ENV{PATH}")
set(NPM ${NODE_BIN}/npm)

# Several build folders share ui/node_modules: one install at a time.
file(LOCK ${UI_DIR}/.npm-install.lock GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "could not lock ${UI_DIR} for npm: ${lock_result}")
endif()

set(installed ${UI_DIR}/node_modules/.package-lock.json)
set(need_install TRUE)
if(EXISTS ${installed})
  file(SHA256 ${UI_DIR}/package-lock.json want)
  if(EXISTS ${UI_DIR}/node_modules/.halvo-lock-sha256)
    file(READ ${UI_DIR}/node_modules/.halvo-lock-sha256 have)
    if(have STREQUAL want)
      set(need_install FALSE)
    endif()
  endif()
endif()
if(need_install)
  message(STATUS "ui: npm ci")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ui: `npm ci` failed (${rc}); is ui/package-lock.json in step with ui/package.json?")
  endif()
  file(SHA256 ${UI_DIR}/package-lock.json want)
  file(WRITE ${UI_DIR}/node_modules/.halvo-lock-sha256 "${want}")
endif()

message(STATUS "ui: vite build -> ${OUT_DIR}")
# The maker's API host is the same build setting for the front end as for the program.
execute_process(COMMAND ${CMAKE_COMMAND} -E env HALVO_UI_OUT_DIR=${OUT_DIR} "VITE_HALVO_API_HOST=${API_HOST}"
                        ${NPM} run build --silent
                WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ui: the front-end build failed (${rc})")
endif()
if(NOT EXISTS ${OUT_DIR}/index.html)
  message(FATAL_ERROR "ui: the build wrote no index.html into ${OUT_DIR}")
endif()
file(TOUCH ${STAMP})
