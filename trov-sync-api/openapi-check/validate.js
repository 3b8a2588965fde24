// Validates an OpenAPI document read from a file (or standard input when the path is "-") against
// the OpenAPI 3.0 schema, and checks its references resolve. Exit status 0 when valid.
const fs = require("fs");
const SwaggerParser = require("@apidevtools/swagger-parser");

const path = process.argv[2] || "-";
const text = fs.readFileSync(path === "-" ? 0 : path, "utf8");
let document;
try {
  document = JSON.parse(text);
} catch (error) {
  console.error("not JSON: " + error.message);
  process.exit(1);
}
// The agent prints the document pretty with two-space indentation and exactly one final newline.
if (text !== JSON.stringify(document, null, 2) + "\n") {
  console.error("not pretty JSON with two-space indentation and exactly one trailing newline");
  process.exit(1);
}
if (document.openapi !== "3.0.3") {
  console.error("expected OpenAPI 3.0.3, got " + document.openapi);
  process.exit(1);
}
SwaggerParser.validate(document).then(
  (api) => console.log("valid: " + api.info.title + " " + api.info.version),
  (error) => {
    console.error(error.message);
    process.exit(1);
  });
