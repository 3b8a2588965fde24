-- Words in comments and strings name nothing: use work.adder.all;
package checks is
  constant BANNER : string := "use work.Adder.all; entity work.alu";
  /* u : entity work.core; */
end package checks;
