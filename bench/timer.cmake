# Event-manager timers (arm, cancel, fire) against boost::asio::steady_timer.
find_package(Boost REQUIRED)
find_package(Threads REQUIRED)
tq_bench(bench_timer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/timer_bench.cpp LINKS corebase Boost::headers Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(bench_timer contextmod threadmod eventmod)
