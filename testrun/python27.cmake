# The embedded interpreter: CPython 2.7.18 from pyenv, linked statically.
#
# PYTHON27_ROOT names the installation; unset, it is asked of pyenv
# (`pyenv prefix 2.7.18`). Nothing of the installation is copied into the
# repository: the build takes its static library, its headers and the C
# extension modules that exist only as shared objects beside it.
#
# The port replaces some of the interpreter's functions (allocator, thread
# primitives, paths, platform name, entropy, interrupt hooks, fatal error,
# table of built-ins). A build-time copy of libpython2.7.a has those symbols
# made weak, so that our definitions win at link time for every caller, calls
# inside the same object file included; the interpreter's calls of isatty and
# abort go to the port's versions under other names (python27_port.objcopy).
if(NOT PYTHON27_ROOT)
  find_program(ZK_PYENV pyenv HINTS $ENV{PYENV_ROOT}/bin $ENV{HOME}/.pyenv/bin)
  if(ZK_PYENV)
    execute_process(COMMAND ${ZK_PYENV} prefix 2.7.18 OUTPUT_VARIABLE zk_py27_prefix
                    RESULT_VARIABLE zk_py27_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT ZK_PYENV OR zk_py27_rc OR NOT zk_py27_prefix)
    message(FATAL_ERROR "CPython 2.7.18 not found: install it with pyenv or set PYTHON27_ROOT")
  endif()
  set(PYTHON27_ROOT ${zk_py27_prefix} CACHE PATH "CPython 2.7.18 installation (pyenv prefix 2.7.18)")
endif()
set(zk_py27_archive_src ${PYTHON27_ROOT}/lib/python2.7/config/libpython2.7.a)
set(zk_py27_include ${PYTHON27_ROOT}/include/python2.7)
set(ZK_PY27_PYTHON ${PYTHON27_ROOT}/bin/python2.7 CACHE INTERNAL "the build-time interpreter")
if(NOT EXISTS ${zk_py27_archive_src} OR NOT EXISTS ${zk_py27_include}/Python.h)
  message(FATAL_ERROR "${PYTHON27_ROOT} holds no static libpython2.7.a with its headers")
endif()

# The port's copy of the static library.
set(ZK_PY27_ARCHIVE ${CMAKE_BINARY_DIR}/python27/libpython2.7-port.a)
set(zk_py27_objcopy ${CMAKE_CURRENT_LIST_DIR}/python27_port.objcopy)
find_program(ZK_OBJCOPY NAMES objcopy REQUIRED)
# The interpreter's import (import.o) looks for modules in the file system
# where a search-path entry has no importer; on the board there are no such
# files: its file opens and stats go to the port's, which find nothing.
set(zk_py27_import_dir ${CMAKE_BINARY_DIR}/python27/import_member)
file(MAKE_DIRECTORY ${zk_py27_import_dir})
add_custom_command(OUTPUT ${ZK_PY27_ARCHIVE}
  COMMAND ${ZK_OBJCOPY} @${zk_py27_objcopy} ${zk_py27_archive_src} ${ZK_PY27_ARCHIVE}
  COMMAND ${CMAKE_AR} x ${ZK_PY27_ARCHIVE} import.o
  COMMAND ${ZK_OBJCOPY} --redefine-sym fopen64=zkqsx_import_fopen --redefine-sym stat64=zkqsx_import_stat
          --redefine-sym open64=zkqsx_import_open import.o
  COMMAND ${CMAKE_AR} r ${ZK_PY27_ARCHIVE} import.o
  WORKING_DIRECTORY ${zk_py27_import_dir}
  DEPENDS ${zk_py27_archive_src} ${zk_py27_objcopy}
  COMMENT "Interpreter archive with the port's replacements made weak")

# C extension modules: the installation has them only as shared objects that
# name libpython2.7.so as a dependency. The copies lose that dependency (and
# the search path), so they bind to the interpreter linked into our program
# and nothing else, their heap calls included (tools/ext_heap_bind.py); the
# program registers them as built-ins (port_inittab.cpp).
set(ZK_PY27_EXTENSIONS
  _bisect _collections _functools _heapq _json _md5 _random _sha _sha256 _sha512 _struct
  array binascii cPickle cStringIO datetime itertools math operator strop unicodedata)
set(ZK_PY27_EXT_DIR ${CMAKE_BINARY_DIR}/python27/ext)
find_program(ZK_PATCHELF patchelf REQUIRED)
set(zk_py27_ext_outputs)
foreach(m ${ZK_PY27_EXTENSIONS})
  set(src ${PYTHON27_ROOT}/lib/python2.7/lib-dynload/${m}.so)
  set(dst ${ZK_PY27_EXT_DIR}/${m}.so)
  add_custom_command(OUTPUT ${dst}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZK_PY27_EXT_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${dst}
    COMMAND ${ZK_PATCHELF} --remove-needed libpython2.7.so.1.0 --remove-rpath ${dst}
    COMMAND ${ZK_PY27_PYTHON} -E -S ${CMAKE_SOURCE_DIR}/tools/ext_heap_bind.py ${dst}
    DEPENDS ${src} ${CMAKE_SOURCE_DIR}/tools/ext_heap_bind.py
    COMMENT "Interpreter extension ${m} without its libpython dependency")
  list(APPEND zk_py27_ext_outputs ${dst})
endforeach()

# The library archive "python27.zip": the installation's standard library and
# our own Python library (testrun/pylib), compiled by the installation's
# interpreter and stored; made into an object file whose data are the archive
# (symbols stdlib_bcg, stdlib_bcg_end), outside the compiler and its cache.
set(ZK_STDLIB_OBJECT ${CMAKE_BINARY_DIR}/python27/stdlib_bcg.o)
file(GLOB zk_pylib_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/pylib/*.py ${CMAKE_CURRENT_LIST_DIR}/pylib/*/*.py
     ${CMAKE_CURRENT_LIST_DIR}/pylib/*/*/*.py ${CMAKE_CURRENT_LIST_DIR}/pylib/*/*/*/*.py)
add_custom_command(OUTPUT ${ZK_STDLIB_OBJECT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/python27
  COMMAND ${ZK_PY27_PYTHON} -E -S ${CMAKE_SOURCE_DIR}/tools/pylib_archive.py python27.zip
          ${PYTHON27_ROOT}/lib/python2.7 ${CMAKE_CURRENT_LIST_DIR}/pylib
  COMMAND ${CMAKE_COMMAND} -E touch empty.note
  COMMAND ${ZK_OBJCOPY} -I binary -O elf64-x86-64 -B i386:x86-64
          --rename-section .data=.rodata,alloc,load,readonly,data,contents
          --add-section .note.GNU-stack=empty.note
          --redefine-sym _binary_python27_zip_start=stdlib_bcg
          --redefine-sym _binary_python27_zip_end=stdlib_bcg_end
          --strip-symbol _binary_python27_zip_size
          python27.zip stdlib_bcg.o
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/python27
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/pylib_archive.py ${zk_pylib_sources}
  COMMENT "Library archive python27.zip")
set_source_files_properties(${ZK_STDLIB_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

add_custom_target(zk_py27_files DEPENDS ${ZK_PY27_ARCHIVE} ${zk_py27_ext_outputs} ${ZK_STDLIB_OBJECT})
