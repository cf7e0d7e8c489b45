// Text files imported whole into the page's script.
declare module "*?raw" {
  const text: string;
  export default text;
}
