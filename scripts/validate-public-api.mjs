// Checks the public API description and, optionally, live answers against it.
//   node scripts/validate-public-api.mjs <node_modules dir> <openapi.json> [answers.json]
// The description is validated as OpenAPI 3.0 with @apidevtools/swagger-parser. answers.json
// holds [{"path": "/api/public/v1/...", "status": 200, "body": <JSON answer>}, ...]; each body is
// validated with ajv against the schema the document gives for that path and status, with
// OpenAPI's `nullable` read as JSON Schema's null type. Any failure exits with status 1.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

const [modules, specPath, answersPath] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(modules), "noop.js"));
const SwaggerParser = require("@apidevtools/swagger-parser");
const Ajv = require("ajv");

const text = readFileSync(specPath, "utf8");
await SwaggerParser.validate(JSON.parse(text));
console.log(`${specPath}: valid OpenAPI ${JSON.parse(text).openapi}`);
if (!answersPath) process.exit(0);

const doc = JSON.parse(text);
// OpenAPI 3.0 schema -> JSON Schema: nullable becomes a null type, refs point into one bundle.
function convert(s) {
  if (Array.isArray(s)) return s.map(convert);
  if (s === null || typeof s !== "object") return s;
  const out = {};
  for (const [k, v] of Object.entries(s)) {
    if (k === "nullable" || k === "example") continue;
    if (k === "$ref") out.$ref = "bundle#/definitions/" + v.split("/").pop();
    else out[k] = convert(v);
  }
  if (s.nullable && out.type) out.type = [out.type, "null"];
  return out;
}
const ajv = new Ajv({ strict: false, allErrors: true });
const definitions = {};
for (const [name, schema] of Object.entries(doc.components.schemas)) definitions[name] = convert(schema);
ajv.addSchema({ $id: "bundle", definitions });

const server = doc.servers[0].url;
const routes = Object.keys(doc.paths).map((p) => ({
  template: p,
  re: new RegExp("^" + server + p.replace(/\{[^}]+\}/g, "[^/]+") + "$"),
}));
const answers = JSON.parse(readFileSync(answersPath, "utf8"));
let failures = 0;
for (const a of answers) {
  const bare = a.path.split("?")[0];
  const route = routes.find((r) => r.re.test(bare));
  if (!route) {
    console.log(`FAIL ${a.path}: not in the document`);
    failures++;
    continue;
  }
  const response = doc.paths[route.template].get.responses[String(a.status)];
  const schema = response?.content?.["application/json"]?.schema;
  if (!schema) {
    console.log(`FAIL ${a.path}: status ${a.status} has no JSON schema in the document`);
    failures++;
    continue;
  }
  const validate = ajv.compile(convert(schema));
  if (validate(a.body)) {
    console.log(`ok   ${a.status} ${a.path}`);
  } else {
    failures++;
    console.log(`FAIL ${a.status} ${a.path}: ${ajv.errorsText(validate.errors)}`);
  }
}
console.log(`${answers.length - failures} of ${answers.length} answers match the document`);
process.exit(failures === 0 ? 0 : 1);
