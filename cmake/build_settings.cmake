# Build settings of the product variant. Blank values take the variant's defaults at run
# time; the ZuVorkel build sets VORKEL_PRODUCT_CODE=zuvorkel and VORKEL_BRAND_NAME=Brisam.
set(VORKEL_PRODUCT_CODE "" CACHE STRING "Product code; \"zuvorkel\" selects the ZuVorkel variant")
set(VORKEL_PRODUCT_NAME "" CACHE STRING "Product name")
set(VORKEL_BRAND_NAME "" CACHE STRING "Brand name")
set(VORKEL_BRAND_TEAM "" CACHE STRING "Team line of the powered-by text")
set(VORKEL_BRAND_URL "" CACHE STRING "Brand website (scheme and host)")
set(VORKEL_BRAND_HOST "" CACHE STRING "Brand website host")
set(VORKEL_DEFAULT_LOCALE "" CACHE STRING "Default locale code")
set(VORKEL_VERSION "3.41.9" CACHE STRING "Program version (three numbers)")
set(VORKEL_BUILD_DATE "20261101" CACHE STRING "Release date, YYYYMMDD")
set(VORKEL_OFFICIAL_HUB_URL_OVERRIDE "" CACHE STRING "Hub base address replacing the chosen one")
set(VORKEL_DEV_HUB_URLS "" CACHE STRING
    "Development hub addresses (comma-separated) admitted as download hosts")
set(VORKEL_MAKER_SITE_URL "https://www.vorkel.example" CACHE STRING "Maker's website")
set(VORKEL_MAKER_SITE_HOST "www.vorkel.example" CACHE STRING "Maker's website host")
set(VORKEL_PUBLISHER_SITE_URL "https://www.brisam.example" CACHE STRING "Publisher's website")
set(VORKEL_PUBLISHER_SITE_HOST "www.brisam.example" CACHE STRING "Publisher's website host")
set(VORKEL_MAKER_FORUM_URL "https://forum.vorkel.example" CACHE STRING "Maker's user forum")
set(VORKEL_PUBLISHER_IM_GUIDE_URL "https://forum.brisam.example/t/webhook-robots"
    CACHE STRING "Publisher's guide to webhook robots")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
