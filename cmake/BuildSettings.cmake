# Build-time settings shared with the service. A release passes the service's values with -D; the defaults
# are for development and the lab. They reach the code only through the generated header
# "buildsettings/build_settings.h".
set(VEYRA_SEALING_KEY "veyra-dev-sealing-key-0123456789" CACHE STRING
    "Key that seals bootstrap records and stored lists: exactly 32 ASCII characters")
set(VEYRA_BOOTSTRAP_DOMAIN "bootstrap.veyra.example" CACHE STRING "Domain whose TXT records carry the sealed node list")
set(VEYRA_DOH_HOST_1 "dns.google" CACHE STRING "First DNS-over-HTTPS resolver (JSON API under /resolve)")
set(VEYRA_DOH_HOST_2 "cloudflare-dns.com" CACHE STRING "Second DNS-over-HTTPS resolver (JSON API under /dns-query)")
set(VEYRA_BUILTIN_NODES "n1.veyra.example:198.51.100.10:NL;n2.veyra.example:198.51.100.11:DE" CACHE STRING
    "Built-in node list: domain:ip:country entries separated by ';'")
set(VEYRA_CHECK_HOSTS "captive.apple.com;ifconfig.me;connectivitycheck.gstatic.com" CACHE STRING
    "The three network-check hosts, separated by ';'")
set(VEYRA_DOWNLOAD_SITE "https://download.veyra.example" CACHE STRING "Base address of router builds")

string(LENGTH "${VEYRA_SEALING_KEY}" _veyra_key_len)
if(NOT _veyra_key_len EQUAL 32)
  message(FATAL_ERROR "VEYRA_SEALING_KEY must be exactly 32 characters (got ${_veyra_key_len})")
endif()

set(VEYRA_BUILD_SETTINGS_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${VEYRA_BUILD_SETTINGS_DIR}/buildsettings/build_settings.h @ONLY)
add_library(veyra_buildsettings INTERFACE)
add_library(veyra::buildsettings ALIAS veyra_buildsettings)
target_include_directories(veyra_buildsettings INTERFACE ${VEYRA_BUILD_SETTINGS_DIR})
