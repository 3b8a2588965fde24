// File: trov-corla/src_path_test.cpp
