-- A context declaration may not name `work`: it names the library it belongs to.
context mylib_ctx is
  library mylib;
  use mylib.consts.all;
  use mylib.types.all;
end context;
