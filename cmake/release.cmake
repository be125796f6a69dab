# The release executable (`make release`): every library linked statically except glibc, and
# glibc's own libraries taken from an older release's root (VANDU_RELEASE_SYSROOT, glibc 2.31) so
# that the executable runs on distributions that old. scripts/release/build.sh configures it as
# an optimised build without debug information (nothing of it would survive the strip).
#
# VANDU_RELEASE_DEPS is the prefix that scripts/release/build-deps.sh made (fmt, curl, libarchive
# and poppler built from Debian's source packages); the other archives are Debian 12's own.
set(VANDU_RELEASE_SYSROOT "" CACHE PATH "Root of the older Debian whose glibc the release links against")
set(VANDU_RELEASE_DEPS "" CACHE PATH "Prefix of the libraries built for the release")
# The libraries' prefix may still be in the making when this is configured (scripts/release/
# build.sh compiles vandu meanwhile); only the link needs it.
if(NOT IS_DIRECTORY "${VANDU_RELEASE_SYSROOT}/usr/lib/x86_64-linux-gnu" OR NOT VANDU_RELEASE_DEPS)
  message(FATAL_ERROR "VANDU_RELEASE needs VANDU_RELEASE_SYSROOT and VANDU_RELEASE_DEPS (use make release)")
endif()

set(_sys /usr/lib/x86_64-linux-gnu)
set(_own ${VANDU_RELEASE_DEPS}/lib)

# Points an imported library target at a static archive (and what that archive needs).
function(vandu_release_static target archive)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${archive} ${ARGN})
  else()
    foreach(_cfg "" _NONE _RELEASE _RELWITHDEBINFO _DEBUG _MINSIZEREL)
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION${_cfg} ${archive})
    endforeach()
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()

vandu_release_static(OpenSSL::Crypto ${_sys}/libcrypto.a Threads::Threads ${CMAKE_DL_LIBS})
vandu_release_static(OpenSSL::SSL ${_sys}/libssl.a OpenSSL::Crypto)
vandu_release_static(CURL::libcurl ${_own}/libcurl.a OpenSSL::SSL OpenSSL::Crypto ${_sys}/libz.a Threads::Threads)
vandu_release_static(LibArchive::LibArchive ${_own}/libarchive.a ${_sys}/libz.a)
vandu_release_static(ZLIB::ZLIB ${_sys}/libz.a)
vandu_release_static(fmt::fmt ${_own}/libfmt.a)
vandu_release_static(yaml-cpp ${_sys}/libyaml-cpp.a)
vandu_release_static(PkgConfig::LIBYAML ${_sys}/libyaml.a)
vandu_release_static(PkgConfig::RE2 ${_sys}/libre2.a Threads::Threads)
vandu_release_static(PkgConfig::UTF8PROC ${_sys}/libutf8proc.a)
vandu_release_static(PkgConfig::POPPLER_CPP ${_own}/libpoppler-cpp.a ${_own}/libpoppler.a ${_sys}/libfreetype.a
                     ${_sys}/libpng16.a ${_sys}/libbrotlidec.a ${_sys}/libbrotlicommon.a ${_sys}/libz.a m)
vandu_release_static(PkgConfig::PUGIXML ${_sys}/libpugixml.a)
vandu_release_static(PkgConfig::EXPAT ${_sys}/libexpat.a)
vandu_release_static(PkgConfig::CMARK_GFM ${_sys}/libcmark-gfm-extensions.a ${_sys}/libcmark-gfm.a)
vandu_release_static(PkgConfig::STB ${_sys}/libstb.a m)
vandu_release_static(PkgConfig::TURBOJPEG ${_sys}/libturbojpeg.a)

target_sources(vandu PRIVATE ${CMAKE_SOURCE_DIR}/cmake/release/glibc_compat.cpp)
# The older glibc's start files, libc, libm, libpthread and libdl come first (-B); the C++
# runtime and libgcc are linked in; the result is stripped. It is linked at a fixed address
# (-no-pie): a position-independent executable of this size has some 56,000 relocations that the
# loader applies at every start, writing to a hundred pages or more before main, while small
# commands (`version`, `log`, hooks run by timers) are over in a few milliseconds.
target_link_options(vandu PRIVATE
  --sysroot=${VANDU_RELEASE_SYSROOT}
  -B${VANDU_RELEASE_SYSROOT}/usr/lib/x86_64-linux-gnu/
  -static-libstdc++ -static-libgcc -pthread -no-pie -s -Wl,-O1 -Wl,--as-needed)
# The archives' folders are no search path of the result.
set_target_properties(vandu PROPERTIES SKIP_BUILD_RPATH ON)
