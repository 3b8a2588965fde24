configuration core_cfg of Core is
  for str
    for u0 : sum_unit
      use entity work.adder(rtl);
    end for;
  end for;
end configuration core_cfg;
