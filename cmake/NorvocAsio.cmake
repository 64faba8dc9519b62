# Asio and Beast compiled once. Left header-only, every file that includes them compiles
# their whole non-template part again (sockets, the scheduler, error categories, the
# WebSocket and HTTP code), which was a third of the compile time of each Asio file; with
# separate compilation that part is compiled once, into norvoc_asio, which every target that
# links Boost::headers gets. Nothing changes for the sources: they include Asio and Beast as
# before.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

# Two files, so that a program that uses Asio alone links none of Beast's code.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/norvoc_asio/asio.cpp CONTENT
  "// Generated: the separately compiled part of Asio (cmake/NorvocAsio.cmake).\n#include <boost/asio/impl/src.hpp>\n")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/norvoc_asio/beast.cpp CONTENT
  "// Generated: the separately compiled part of Beast (cmake/NorvocAsio.cmake).\n#include <boost/beast/src.hpp>\n")
add_library(norvoc_asio STATIC ${CMAKE_BINARY_DIR}/norvoc_asio/asio.cpp
                               ${CMAKE_BINARY_DIR}/norvoc_asio/beast.cpp)
# Boost's headers without linking Boost::headers, which links this library.
target_include_directories(norvoc_asio SYSTEM PRIVATE
  $<TARGET_PROPERTY:Boost::headers,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(norvoc_asio PUBLIC Threads::Threads)
if(WIN32)
  # Beast's random seed comes from BCryptGenRandom.
  target_link_libraries(norvoc_asio PUBLIC ws2_32 mswsock bcrypt)
endif()
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES norvoc_asio)
