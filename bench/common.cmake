vyr_benchmark(common-bench SOURCES common-bench.cpp DEPS vyr-common)
