// Prints the text that officeparser, a reader of Office files of its own, finds in a file.
//
//   node read_text.mjs FILE
import { parseOfficeAsync } from 'officeparser';

const text = await parseOfficeAsync(process.argv[2]);
process.stdout.write(text);
