{./inc/head.html}
<h1>Ml("Factory defaults")</h1>
<p>{?DisplayMsg?|Ml("The device is restarting.")}</p>
<p><a href="/start{?lang?_{lang}|}.html">Ml("Status")</a></p>
{./inc/foot.html}
