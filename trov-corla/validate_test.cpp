// File: trov-corla/validate_test.cpp
