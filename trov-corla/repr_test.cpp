// File: trov-corla/repr_test.cpp
