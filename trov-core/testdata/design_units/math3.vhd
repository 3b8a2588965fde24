package math3 is new work.gen_math generic map (n => 3);
