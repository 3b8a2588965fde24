// File: trov-corla/loader_test.cpp
