// Run inside a network namespace beside its agent: pairs, lists the local networks and sweeps one,
// then prints {networks, events} as JSON. Arguments: port origin code network.
import { connect } from "../../dist/index.js";

const [port, origin, code, network] = process.argv.slice(2);
const client = connect({ port: Number(port), origin });
await client.pair(code, ["network.scan"]);
const { networks } = await client.network.list();
const sweep = await client.network.scan({ network, ports: [80], timeoutMs: 500, resolveNames: false });
const events = await sweep.toArray();
process.stdout.write(JSON.stringify({ networks, events }) + "\n");
