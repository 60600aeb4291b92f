vyr_benchmark(tracking-bench SOURCES tracking-bench.cpp DEPS vyr-win-filter)
