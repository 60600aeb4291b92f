vyr_benchmark(ring-reader-bench SOURCES ring-reader-bench.cpp DEPS vyr-win-guest vyr-host Boost::headers)
