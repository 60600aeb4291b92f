vyr_benchmark(tracking-bench SOURCES tracking-bench.cpp DEPS vyr-win-filter)
vyr_benchmark(driver-bench SOURCES driver-bench.cpp DEPS vyr-win-filter)
