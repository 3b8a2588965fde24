// File: trov-corla/compile_test.cpp
