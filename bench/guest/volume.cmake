vyr_benchmark(multiplexer-bench SOURCES multiplexer-bench.cpp DEPS vyr-guest-volume)
