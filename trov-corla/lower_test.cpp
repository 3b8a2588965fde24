// File: trov-corla/lower_test.cpp
