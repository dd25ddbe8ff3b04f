# The libraries around the decoder, found without pulling in what the project does not use,
# and a failure that names the Debian package to install.

# Stops configuration with the package that provides WHAT.
function(sorvil_missing what package)
  message(FATAL_ERROR
    "${what} was not found. On Debian, install it with:\n"
    "  sudo apt-get install ${package}\n"
    "(bash scripts/install-deps.sh installs everything the build and the tests need.)")
endfunction()

# FLTK's own CMake files import fluid and FindFLTK insists on OpenGL's headers; the preferences
# window and About box need only the core toolkit's headers and libfltk, so look for those alone.
function(sorvil_find_fltk)
  find_path(SORVIL_FLTK_INCLUDE_DIR FL/Fl.H)
  find_library(SORVIL_FLTK_LIBRARY fltk)
  if(NOT SORVIL_FLTK_INCLUDE_DIR OR NOT SORVIL_FLTK_LIBRARY)
    sorvil_missing("FLTK (FL/Fl.H and libfltk, for the preferences window; -DSORVIL_GUI=OFF builds without it)"
      libfltk1.3-dev)
  endif()
  add_library(sorvil_fltk UNKNOWN IMPORTED)
  set_target_properties(sorvil_fltk PROPERTIES
    IMPORTED_LOCATION "${SORVIL_FLTK_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${SORVIL_FLTK_INCLUDE_DIR}")
  find_package(X11 QUIET)
  if(NOT X11_FOUND)
    sorvil_missing("Xlib (for the preferences window)" libx11-dev)
  endif()
endfunction()

function(sorvil_find_alsa)
  find_path(SORVIL_ALSA_INCLUDE_DIR alsa/asoundlib.h)
  find_library(SORVIL_ALSA_LIBRARY asound)
  if(NOT SORVIL_ALSA_INCLUDE_DIR OR NOT SORVIL_ALSA_LIBRARY)
    sorvil_missing("ALSA (alsa/asoundlib.h and libasound, for sorvil-play --play; -DSORVIL_ALSA=OFF builds without it)"
      libasound2-dev)
  endif()
endfunction()

function(sorvil_find_gtest)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND AND NOT GTEST_FOUND)
    sorvil_missing("GoogleTest (for the tests; -DSORVIL_TESTS=OFF builds without them)" "libgtest-dev googletest")
  endif()
endfunction()

# libdvdread reads a disc's IFO files and title VOBs, from a folder or an image.
function(sorvil_find_dvdread)
  find_path(SORVIL_DVDREAD_INCLUDE_DIR dvdread/dvd_reader.h)
  find_library(SORVIL_DVDREAD_LIBRARY dvdread)
  if(NOT SORVIL_DVDREAD_INCLUDE_DIR OR NOT SORVIL_DVDREAD_LIBRARY)
    sorvil_missing("libdvdread (dvdread/dvd_reader.h and libdvdread, to play DVD folders and images)" libdvdread-dev)
  endif()
  add_library(sorvil_dvdread UNKNOWN IMPORTED)
  set_target_properties(sorvil_dvdread PROPERTIES
    IMPORTED_LOCATION "${SORVIL_DVDREAD_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${SORVIL_DVDREAD_INCLUDE_DIR}")
endfunction()

# libebml and libmatroska, the format's reference libraries, read a Matroska file's head.
function(sorvil_find_matroska)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(SORVIL_MATROSKA QUIET IMPORTED_TARGET libebml libmatroska)
  endif()
  if(NOT SORVIL_MATROSKA_FOUND)
    sorvil_missing("libebml and libmatroska (pkg-config libebml libmatroska, to play Matroska and WebM files)"
      "pkg-config libebml-dev libmatroska-dev")
  endif()
  add_library(sorvil_matroska INTERFACE IMPORTED)
  target_link_libraries(sorvil_matroska INTERFACE PkgConfig::SORVIL_MATROSKA)
endfunction()
